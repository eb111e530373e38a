#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "vellamesh/setup/setup.h"

int main(int argc, char** argv) {
  // Nothing reads the engine's memory statistics, and they take a global
  // lock on every allocation: without them each connection opens and closes
  // about 15% faster. Settings for the whole process belong here, not in
  // the library, whose callers may have configured the engine themselves.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vellamesh::setup::run(args);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "vellamesh: error: " << e.what() << std::endl;
    return 1;
  }
}
