#pragma once

// Adds the type words of the processing and encoder nodes to the node factory.
void RegisterEncodingNodes();

// The parts that RegisterEncodingNodes calls, one per family of nodes.
void RegisterVideoEncoderNodes();  // enc12, enc13, enc15
void RegisterAudioNodes();         // enc21, avcconv
void RegisterH264Nodes();          // enc16
void RegisterProcessingNodes();    // resizer, frconv, smoother
