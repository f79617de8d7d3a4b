#pragma once

// SIGINT, SIGTERM and SIGHUP set the stop request (common/StopRequest.h) instead of ending
// the process at once, so that the step under way ends cleanly: temporary files are removed,
// the terminal is restored and the run's end event is written. The handlers do not restart
// interrupted calls, so a question waiting for a line of input ends as cancelled.
void InstallStopSignalHandlers();

// The read end of a pipe that receives one byte for each of these signals, for a front end
// whose thread waits in an event loop rather than in a call the signal interrupts: it watches
// this descriptor, reads what is there and then looks at the stop request. -1 before the
// handlers are installed or when the pipe could not be made.
int StopSignalWakeDescriptor();

// After the run has ended cleanly: when a signal asked it to stop, ends the process by that
// signal (default action), so that whoever sent it sees the usual outcome. Returns otherwise.
void EndByStopSignal();
