/*
 * Lists the video capture nodes of a folder as devices. Enumerate works in three passes: it
 * collects and sorts the matching file names, opens each node to ask for its abilities and card
 * name, then gives the entries distinct names. Device objects are kept in a map under the mutex,
 * so that repeated listings share them; each gets its own handle, separate from the one used for
 * asking.
 */
#include "sources/capture/v4l2/CV4l2CaptureBackend.h"

#include "sources/capture/v4l2/CV4l2CaptureDevice.h"
#include "sources/capture/v4l2/CV4l2Handle.h"
#include "sources/capture/v4l2/V4l2Names.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {
struct Node {
    int number;
    std::string path;
    std::string card;
    std::string bus;
    bool crossbar;
};

// Whether the node has a tuner input or more than one input.
bool WantsCrossbar(CV4l2Handle& h) {
    int count = 0;
    // The bound ends the loop even if a driver never reports the end of its inputs.
    for (uint32_t i = 0; i < 64; ++i) {
        v4l2_input in;
        std::memset(&in, 0, sizeof(in));
        in.index = i;
        if (h.Ioctl(VIDIOC_ENUMINPUT, &in) < 0) break;
        if (in.type == V4L2_INPUT_TYPE_TUNER) return true;
        ++count;
    }
    return count > 1;
}
}  // namespace

CV4l2CaptureBackend::CV4l2CaptureBackend(CV4l2System& system, std::string folder)
    : m_system(system), m_folder(std::move(folder)) {}

std::vector<CaptureDeviceEntry> CV4l2CaptureBackend::Enumerate(CaptureKind kind) {
    std::vector<CaptureDeviceEntry> entries;
    if (kind != CaptureKind::Video) return entries;
    std::vector<Node> nodes;
    // With an error code, a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_folder, ec)) {
        std::string name = e.path().filename().string();
        // One to four digits after "video", which keeps stoi in range.
        if (name.size() <= 5 || name.compare(0, 5, "video") != 0 || name.size() > 9) continue;
        if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        nodes.push_back({std::stoi(name.substr(5)), e.path().string(), "", "", false});
    }
    // By number, since by text video10 would come before video2.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.number < b.number; });

    std::vector<Node> usable;
    for (Node& n : nodes) {
        CV4l2Handle h(m_system, n.path);
        v4l2_capability cap;
        std::memset(&cap, 0, sizeof(cap));
        if (h.Ioctl(VIDIOC_QUERYCAP, &cap) < 0) continue;
        // device_caps describes this node alone, capabilities the whole device, which may include
        // nodes that do not capture.
        uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
        n.card = V4l2Text(cap.card, sizeof(cap.card));
        n.bus = V4l2Text(cap.bus_info, sizeof(cap.bus_info));
        if (n.card.empty()) n.card = n.path;
        n.crossbar = WantsCrossbar(h);
        usable.push_back(n);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const Node& n : usable) {
        int same = 0;
        for (const Node& o : usable) same += o.card == n.card;
        std::string name = same > 1 ? n.card + " (" + n.bus + ")" : n.card;
        // Still not unique (same bus as well): the node's path tells them apart.
        if (std::find(names.begin(), names.end(), name) != names.end()) name += " " + n.path;
        names.push_back(name);
        // The name is part of the key, so another card that turns up at the same path gets a new
        // device.
        std::shared_ptr<CV4l2CaptureDevice>& device = m_devices[n.path + "\n" + name];
        if (!device)
            device = std::make_shared<CV4l2CaptureDevice>(std::make_shared<CV4l2Handle>(m_system, n.path), n.crossbar);
        CaptureDeviceEntry entry;
        entry.hasFriendlyName = true;
        entry.friendlyName = name;
        entry.device = device;
        entries.push_back(std::move(entry));
    }
    return entries;
}
