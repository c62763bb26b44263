/*
 * Keeps a per-thread flag that each InlineCommand sets and its destructor restores, so nested
 * commands unwind in order.
 */
#include "types/inline_command.h"

namespace types {
namespace {

thread_local bool running_inline = false;

} // namespace

InlineCommand::InlineCommand() : outer_(running_inline) {
  running_inline = true;
}

InlineCommand::~InlineCommand() {
  running_inline = outer_;
}

bool in_inline_command() {
  return running_inline;
}

} // namespace types
