#include "Window.h"
#include <QString>
