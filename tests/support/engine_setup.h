// The test processes set the engine up as the node's programs do
// (engine_setup.cpp), unless this variable is set in their environment: a
// test that checks the engine as a program starts it sets it for the
// fresh process it runs.
#pragma once

namespace vellamesh::test_support {

inline constexpr char kEngineAsItStarts[] = "VELLAMESH_TEST_ENGINE_AS_IT_STARTS";

}  // namespace vellamesh::test_support
