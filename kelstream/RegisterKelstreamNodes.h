#pragma once

// Adds agg, kel and fwri to the node factory and the "kelfile" source kind.
void RegisterKelstreamNodes();

void RegisterKelWriterNodes();   // agg, kel, fwri
void RegisterKelReaderSource();  // the "kelfile" source of addselectedsource
