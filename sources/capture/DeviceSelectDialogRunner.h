#pragma once

// The capture device selection dialog belongs to the window, which installs a function that runs
// it modally and returns its result (1 OK, 0 Cancel). Without one (headless) nothing is shown
// and the answer is that of a cancelled dialog.
using DeviceSelectDialogRunner = int (*)();

// Returns the previous runner.
DeviceSelectDialogRunner SetDeviceSelectDialogRunner(DeviceSelectDialogRunner runner);
DeviceSelectDialogRunner GetDeviceSelectDialogRunner();
// Runs the dialog through the installed runner; 0 without one.
int RunDeviceSelectDialog();
