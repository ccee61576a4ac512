#pragma once

class CTunerDialogRequest;

// Whoever can show the tuner dialog (the window). RunTunerDialog is called on the node's dialog
// thread and returns when the dialog has closed, by the user or through the request's closer.
class ITunerDialogHost {
public:
    virtual ~ITunerDialogHost() = default;
    virtual void RunTunerDialog(CTunerDialogRequest& request) = 0;
};

// The process's host; nullptr (headless) shows nothing. Returns the previous one.
ITunerDialogHost* SetTunerDialogHost(ITunerDialogHost* host);
ITunerDialogHost* GetTunerDialogHost();
