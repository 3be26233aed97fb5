#include "web/APIWebServer.hpp"
