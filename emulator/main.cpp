#include "Emulator.h"

int main() {
    return 0;
}
