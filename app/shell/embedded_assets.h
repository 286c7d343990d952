#pragma once
// The front end built into the program (assets.h).

#include "app/shell/assets.h"
