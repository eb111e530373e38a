// The test processes set the engine up as the node's programs do, before
// any test opens a database, so that their threads run on the same locks.
#include "support/engine_setup.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "store/engine_settings.h"

namespace {

class engine_setup : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(vellamesh::test_support::kEngineAsItStarts) == nullptr)
      vellamesh::engine_settings::prepare_for_threads();
  }
};

const ::testing::Environment* const kEngineSetup =
    ::testing::AddGlobalTestEnvironment(new engine_setup);

}  // namespace
