#pragma once

// Payload of MSG_HEADER_INFO: the stream description the Kel header wrapper writes into each
// file header. Allocated with new, released with delete (registered with CMessage).
struct HeaderInfoRecord {
    int width = 176;
    int height = 144;
    float frameRate = 10.0f;
    int channels = 1;
    int sampleRate = 8000;
};
