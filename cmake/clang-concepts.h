// Included before every C++ source that clang reads: the fuzzing build
// (CMakeLists.txt) and clang-tidy (scripts/lint). libstdc++ 12 declares
// std::expected only for a compiler that reports C++20's final concepts,
// which clang 16 implements but reports as the earlier level.
#pragma clang system_header
#undef __cpp_concepts
#define __cpp_concepts 202002L
