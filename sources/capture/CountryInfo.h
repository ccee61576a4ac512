#pragma once
#include <string>

// One country of countrycodes.data: its code, its name and the three words kept with it (the
// TV standard and the cable and antenna frequency tables).
struct CountryInfo {
    int code = 0;
    std::string name;
    std::string words[3];
};
