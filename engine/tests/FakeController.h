#pragma once
#include "engine/remote/IController.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CMessageReceiverBase;

// Stands in for the controller that made a console or a status component: keeps the commands
// posted to it and the listeners that left it.
class FakeController : public IController {
public:
    explicit FakeController(std::string homeFolder = "") : m_home(std::move(homeFolder)) {}

    int PostTextWaiting(const char* text, int64_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.emplace_back(text ? text : "");
        return 0;
    }
    void RemoveListener(CMessageReceiverBase* receiver) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_removed.push_back(receiver);
    }
    const std::string& GetHomeFolder() const override { return m_home; }

    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    std::vector<const void*> Removed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_removed.begin(), m_removed.end()};
    }

private:
    std::string m_home;
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
    std::vector<CMessageReceiverBase*> m_removed;
};
