/*
 * Builds the list of sound capture devices. Names are gathered first as a listed name, a PCM name
 * and a mixer name: "default" if it opens, then the cards' PCMs, then those of an environment
 * variable. Only then, under the mutex, are they turned into entries; the map keeps each device
 * object under its listed name, so a later enumeration hands out the same object with its running
 * state. Kinds other than audio give an empty list.
 */
#include "sources/capture/alsa/CAlsaCaptureBackend.h"

#include "sources/capture/alsa/AlsaErrorLog.h"
#include "sources/capture/alsa/CAlsaCaptureDevice.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {
struct Pcm {
    std::string listed;
    std::string pcm;
    std::string mixer;
};

std::string OneLine(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
}

bool Opens(const std::string& name) {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so that a PCM in use by another program fails at once instead of holding up
    // the enumeration.
    if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return false;
    snd_pcm_close(pcm);
    return true;
}

void AddCards(std::vector<Pcm>& pcms) {
    int card = -1;
    // snd_card_next sets card to -1 after the last card; it has already advanced when a card is
    // skipped by continue.
    while (snd_card_next(&card) >= 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        std::string hw = "hw:" + std::to_string(card);
        if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
        snd_ctl_card_info_t* info = nullptr;
        snd_ctl_card_info_alloca(&info);
        if (snd_ctl_card_info(ctl, info) < 0) {
            snd_ctl_close(ctl);
            continue;
        }
        std::string id = OneLine(snd_ctl_card_info_get_id(info));
        std::string cardName = OneLine(snd_ctl_card_info_get_name(info));
        int device = -1;
        while (snd_ctl_pcm_next_device(ctl, &device) >= 0 && device >= 0) {
            snd_pcm_info_t* pcmInfo = nullptr;
            snd_pcm_info_alloca(&pcmInfo);
            snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
            snd_pcm_info_set_subdevice(pcmInfo, 0);
            snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_CAPTURE);
            // Fails for devices that only play, which are thus left out.
            if (snd_ctl_pcm_info(ctl, pcmInfo) < 0) continue;
            std::string n = std::to_string(device);
            // For card id PCH and device 0 the PCM is "plughw:CARD=PCH,DEV=0" and the mixer
            // "hw:CARD=PCH"; by id, the names do not depend on the card's number.
            pcms.push_back({cardName + ": " + OneLine(snd_pcm_info_get_name(pcmInfo)) + " (hw:" + id + "," + n + ")",
                            "plughw:CARD=" + id + ",DEV=" + n, "hw:CARD=" + id});
        }
        snd_ctl_close(ctl);
    }
}
}  // namespace

CAlsaCaptureBackend::CAlsaCaptureBackend(bool cards) : m_cards(cards) { RouteAlsaErrorsToLog(); }

std::vector<CaptureDeviceEntry> CAlsaCaptureBackend::Enumerate(CaptureKind kind) {
    std::vector<CaptureDeviceEntry> entries;
    if (kind != CaptureKind::Audio) return entries;
    std::vector<Pcm> pcms;
    if (m_cards) {
        if (Opens("default")) pcms.push_back({"default", "default", "default"});
        AddCards(pcms);
    }
    if (const char* list = std::getenv("ORVANTE_ALSA_PCMS")) {
        std::istringstream in(list);
        std::string name;
        while (std::getline(in, name, ',')) {
            name = OneLine(name);
            while (!name.empty() && name.front() == ' ') name.erase(0, 1);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            // The PCM's own name is its control device too where one of that name exists.
            if (!name.empty()) pcms.push_back({name, name, name});
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> listed;
    for (const Pcm& p : pcms) {
        // The first of equal names wins, so "default" in the variable adds no second entry when
        // already listed.
        if (std::find(listed.begin(), listed.end(), p.listed) != listed.end()) continue;
        listed.push_back(p.listed);
        std::shared_ptr<CAlsaCaptureDevice>& device = m_devices[p.listed];
        if (!device) device = std::make_shared<CAlsaCaptureDevice>(p.pcm, p.mixer);
        CaptureDeviceEntry entry;
        entry.hasFriendlyName = true;
        entry.friendlyName = p.listed;
        entry.device = device;
        entries.push_back(std::move(entry));
    }
    return entries;
}
