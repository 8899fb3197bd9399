#pragma once
/// Heap allocations made by the whole program so far (operator new is counted).
#include <cstddef>

std::size_t allocation_count();
