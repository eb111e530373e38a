// The second process of the node handle's races: registers peers and
// places fingers through a handle of its own on the node's folder.
//
//   node_worker FOLDER PEERS PUBKEY_HEX
//
// Opens the node, prints "ready", waits until FOLDER/go exists, then for
// each i below PEERS registers the peer 10.1.0.i:17001 with the key and
// places a finger of item 1 on it. Ends with "done", or "error=<what>" and
// status 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "vellamesh/node.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: node_worker FOLDER PEERS PUBKEY_HEX\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  try {
    const auto node = vellamesh::node::open(folder);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!std::filesystem::exists(folder / "go")) std::this_thread::yield();
    for (long i = 0; i < std::atol(argv[2]); ++i) {
      const auto peer = node.register_peer(argv[3], "10.1.0." + std::to_string(i), "17001");
      node.place_finger(peer.id, 1);
    }
  } catch (const std::exception& e) {
    std::printf("error=%s\n", e.what());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
