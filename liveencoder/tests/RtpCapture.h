/*
 * Takes the place of a network sender behind the packetisers: SendTo joins the scattered pieces of
 * one packet into a single payload and appends it to the public packets list in call order, so a
 * test can inspect the bytes afterwards.
 */
#pragma once
#include "liveencoder/lib/rtp/CRtpPayloadSender.h"

#include <cstdint>
#include <string>
#include <vector>

// Collects what a packetiser sends, one entry per packet and destination.
class RtpCapture : public CRtpPayloadSender {
public:
    struct Packet {
        int destination;
        uint32_t timestamp;
        bool marker;
        std::vector<uint8_t> payload;
    };
    explicit RtpCapture(int destinations = 1, int failWith = 0) : m_destinations(destinations), m_failWith(failWith) {}
    int DestinationCount() const override { return m_destinations; }
    int SendTo(int index, uint32_t ts, bool marker, const RtpIovec* entries, int count) override {
        Packet p{index, ts, marker, {}};
        for (int i = 0; i < count; ++i) {
            const auto* b = static_cast<const uint8_t*>(entries[i].base);
            p.payload.insert(p.payload.end(), b, b + entries[i].length);
        }
        int n = static_cast<int>(p.payload.size());
        packets.push_back(std::move(p));
        // A non-zero m_failWith replaces the byte count only after the packet is stored, so
        // attempts can be counted even when each one fails.
        return m_failWith ? m_failWith : n;
    }
    std::vector<Packet> packets;

private:
    int m_destinations;
    int m_failWith;
};
