// Marks the thread that runs an inline command for as long as the command
// runs, so that services which may wait a long time (the keyring) can refuse
// to be asked there: every window waits on that thread.
#pragma once

namespace types {

class InlineCommand {
public:
  InlineCommand();
  ~InlineCommand();
  InlineCommand(const InlineCommand&) = delete;
  InlineCommand& operator=(const InlineCommand&) = delete;

private:
  bool outer_;
};

// Whether this thread is running an inline command now.
bool in_inline_command();

} // namespace types
