#pragma once

// Identifiers of pellix.exe's resources (pellix.rc), shared by the resource script and the code. Plain
// macros: the resource compiler reads this file too.
#define PELLIX_ICON 1  // NOLINT(cppcoreguidelines-macro-usage): the resource compiler reads only macros
