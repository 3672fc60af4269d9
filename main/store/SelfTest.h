#pragma once

// Exercises the local store and the range merge end to end in a private temporary folder,
// without a window, a network or the user's data. Prints the pass line, or the failure
// line when a store operation throws, to standard output; prints nothing when a check
// fails. Needs no QCoreApplication.
bool runSelfTests();
