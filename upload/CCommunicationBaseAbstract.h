#pragma once

// Root of the live-server messages.
class CCommunicationBaseAbstract {
public:
    virtual ~CCommunicationBaseAbstract() = default;
};
