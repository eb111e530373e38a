// Statements on a database file named by its path, through a connection of
// their own: apart from the store and its global state, so they may run in
// threads and on an installation whose runs are under test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vellamesh::test_support {

using text_rows = std::vector<std::vector<std::string>>;

// The rows of the statements of `sql`, run in turn, with `texts` bound in
// order to the first; each column as its bytes (NULL as empty text). A
// missing file is made. Throws std::runtime_error, with the engine's
// message, when the file cannot be opened or a statement fails.
text_rows query_file(const std::filesystem::path& database, const std::string& sql,
                     const std::vector<std::string>& texts = {});

}  // namespace vellamesh::test_support
