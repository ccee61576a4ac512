#pragma once

// Adds none/template to the node factory and the "test" source kind (and later "file", "cap").
void RegisterSourceNodes();
