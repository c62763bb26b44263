// A text that grows piece by piece, such as a streamed reply.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends `piece` to a text that grows piece by piece, such as a streamed
// reply. From 1 MiB to 64 MiB the text is given four times the room it needs
// (beyond, twice): the room not yet written costs address space only, and the
// text is copied (and its fresh pages faulted in) fewer times than by
// doublings.
void append_growing(std::string& text, std::string_view piece);

} // namespace text
