#pragma once

// Identifiers of pellix.exe's resources (pellix.rc), shared by the resource script and the code. Plain
// macros: the resource compiler reads this file too.
#define PELLIX_ICON 1
