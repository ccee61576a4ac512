/*
 * Runs the writer and the reader registrations in one call.
 */
#include "kelstream/RegisterKelstreamNodes.h"

void RegisterKelstreamNodes() {
    RegisterKelWriterNodes();
    RegisterKelReaderSource();
}
