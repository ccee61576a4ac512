#pragma once

// Message types (the type field of CMessage). 6, 8, 17, 20 and 42 are not used.
enum : int {
    MSG_TEXT = 1,
    MSG_PRINTF = 2,
    MSG_START = 3,
    MSG_STOP = 4,
    MSG_CLOSE = 5,
    MSG_ECHO = 7,
    MSG_ADD_LISTENER = 9,
    MSG_REMOVE_LISTENER = 10,
    MSG_SHOWGRAPH = 11,
    MSG_TEST_PACKET = 12,
    MSG_MONITOR = 13,
    MSG_FRAME_TIME = 14,
    MSG_GRAPH_TEXT = 15,
    MSG_MEDIA = 16,
    MSG_PLAYER_PACKET = 18,
    MSG_RESTART = 19,
    MSG_SHOW_TUNER = 21,
    MSG_HIDE_TUNER = 22,
    MSG_SDP = 23,
    MSG_SDP_UP = 24,
    MSG_SDP_TEXT = 25,
    MSG_SETUP_UPLOAD = 26,
    MSG_STREAM_CHUNK = 27,
    MSG_VIDEO_PACKET = 28,
    MSG_AUDIO_PACKET = 29,
    MSG_PACKET_LISTS = 30,
    MSG_PACKET_BUNDLE = 31,
    MSG_SETUP_ENC12 = 32,
    MSG_SETUP_ENC13 = 33,
    MSG_SETUP_ENC15 = 34,
    MSG_REQUEST_HEADERS = 35,
    MSG_VIDEO_HEADER = 36,
    MSG_AUDIO_HEADER = 37,
    MSG_SMOOTH_TICK = 38,
    MSG_SETUP_ENC21 = 39,
    MSG_RESET = 40,
    MSG_SETUP_3GP = 41,
    MSG_SET_FRAME_RATE = 43,
    MSG_HEADER_INFO = 44,
    MSG_RESTART_WRITER = 45,
    MSG_SETUP_SMOOTHER = 46,
    MSG_STATISTICS = 47,
    MSG_TUNER_PRESENT = 48,
    MSG_POLL = 49,
    MSG_SHUTDOWN = 50,
    MSG_STATUS_TICK = 51,
    // Orderly shutdown: once the sources have stopped, the graph posts this to each of its nodes in
    // the order of the flow, waiting for each; a node hands on what it still holds (the aggregator
    // its last batch, the upload node its queue, bounded) and returns. Payload: the graph's ticket,
    // owned by the message; its release tells the graph that the node is done. Nodes that hold
    // nothing ignore it. "delete" and "begingraph" do not send it: they release without sending.
    MSG_FLUSH = 52,
};

// Routes act only inside CGraphNode::PostMessage.
enum : int {
    ROUTE_LOCAL = 0,
    ROUTE_DOWNSTREAM = 1,
    ROUTE_UPSTREAM = 2,
};
