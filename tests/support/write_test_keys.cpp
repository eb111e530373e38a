// Makes the test keys once and writes them to the file named, for test
// processes under emulation to read instead of making their own:
//
//   vellamesh_write_test_keys FILE
#include <exception>
#include <iostream>

#include "support/test_keys.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vellamesh_write_test_keys FILE\n";
    return 2;
  }
  try {
    vellamesh::test_keys::write_keys(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "vellamesh_write_test_keys: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
