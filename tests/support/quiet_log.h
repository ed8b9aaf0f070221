// Unit tests run quiet: the main in test_main.cc records what each test logs and prints it to
// standard error only when the test fails. A test of the logger's own output ends that capture.
#pragma once

namespace havrel::test {

// Ends the running test's log capture, so that what it logs from now on reaches standard error
// (or wherever the test points it). What was captured before still appears if the test fails.
// Call it while no core::log::Capture of the test's own is alive; captures end newest first.
void endLogCapture();

}  // namespace havrel::test
