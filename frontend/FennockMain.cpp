#include "frontend/FennockMain.hpp"

namespace fennock::frontend {

int main(int, char**) { return 0; }

}  // namespace fennock::frontend
