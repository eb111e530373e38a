// Private key material in the text of a key file, whatever a tool, an
// editor or a copy made of it: the search both the tool's registration and
// the handle's run, so that what one refuses the other does too.
#pragma once

#include <string_view>

namespace vellamesh::key_material {

// Whether `bytes` hold a private key in any form; see
// key_text::holds_private_key_material, the tool's name for it.
bool holds_private_key_material(std::string_view bytes);

}  // namespace vellamesh::key_material
