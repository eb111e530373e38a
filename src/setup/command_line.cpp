#include "setup/command_line.h"

#include <string_view>

#include "vellamesh/common/note.h"

namespace vellamesh::command_line {
namespace {

constexpr std::string_view kRegistration = "--test_add_node";
constexpr std::size_t kRegistrationArguments = 4;

std::string listed(std::span<const std::string> args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + note::quoted(arg);
  return text;
}

}  // namespace

bool is_registration(std::span<const std::string> args) {
  return args.size() == kRegistrationArguments + 1 && args[0] == kRegistration;
}

std::optional<std::string> passed_over_note(std::span<const std::string> args) {
  if (args.empty() || is_registration(args)) return std::nullopt;
  if (args[0] == "--generate" || args[0] == "--testrun") {
    if (args.size() == 1) return std::nullopt;
    return "ignored the arguments after " + args[0] + ": " + listed(args.subspan(1));
  }
  if (args[0] == kRegistration)
    return std::string(kRegistration) + " takes four arguments, KEYFILE NAME IP PORT, not " +
           std::to_string(args.size() - 1) +
           "; nothing was registered and the node is "
           "initialised instead; " +
           kUsage;
  return "arguments not recognised: " + listed(args) + "; the node is initialised instead; " +
         kUsage;
}

}  // namespace vellamesh::command_line
