#pragma once

// Adds the live encoder's type words ("3gp", "encoder3gp") to the node factory.
void RegisterLiveEncoderNodes();
