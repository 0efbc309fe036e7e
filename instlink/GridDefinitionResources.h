// Instlink's grid definitions 3000 and 3002 ("UILIST" resources of the
// module "Instlink"); they are registered when the library is loaded.
#pragma once

// True once they are registered; calling it also keeps the library loaded.
bool InstlinkGridDefinitionsRegistered();
