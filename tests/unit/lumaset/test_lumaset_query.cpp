#include "lumaset_fixture.h"
