#include "Front.h"
#include "List.h"
