// The program's messages on standard output and standard error, and the order in which they reach
// the user: every message goes through write_message.
#pragma once

#include <cstdio>

namespace marvik {

// Writes text to stream, standard output or standard error, in full: a write that a signal
// interrupts or that takes only a part is made again for the rest.  A failure on standard error
// comes after all that standard output holds, so that it stands where it happened when both
// streams go to one place, and comes out at once.  On a terminal, standard output comes out at
// once too, so that a file's name is shown while the file is converted; elsewhere its messages are
// held and written a few kilobytes at a time.  A message that cannot be written has nowhere else
// to go, so nothing is reported.
void write_message(const char* text, std::FILE* stream);

// Writes what standard output still holds; called once at the end of a run.
void write_held_messages();

} // namespace marvik
