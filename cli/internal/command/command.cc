#include "cli/internal/command/command.h"
