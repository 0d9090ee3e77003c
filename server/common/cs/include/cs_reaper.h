// Children that a program starts and does not wait for (exit commands, commands run in the
// background), reaped by threads of their own so that no zombie is left and the program's
// own SIGCHLD handling stays untouched.
//
// The threads are owned by one set of the process and joined when it ends: a child still
// running then is handed over to the system (it goes on, and is reaped by whoever inherits
// it), and the thread touches nothing after that.
#pragma once

#include "cs_child.h"

namespace cs {

// Takes the child over and reaps it on a thread of its own; 0, or the error of a refused
// thread start, after which the child is left to the system as at the end of the process.
int reap_in_background(Child child);

// Hands the children still running over to the system and joins their threads; also run
// when the process ends.
void stop_background_reapers();

}  // namespace cs
