// The family helpers now live in Logics_Family.h; this name stays for the
// sources that include it.
#pragma once

#include "logic/blocks/Logics_Family.h"
