#pragma once

// One entry of a channel list, keyed by its name. -1 marks a removed entry.
struct TunerChannel {
    int index = -1;          // running number in file order, from 1
    int channel = -1;        // the tuner's channel number
    int tunedFrequency = 0;  // Hz after fine tuning; 0 or less: tune by channel number
    int resetFrequency = 0;  // Hz before fine tuning; 0 or less: none
};
