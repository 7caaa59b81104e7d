// Public header: the mark of the names that a shared build of the library exports.
#pragma once

/// Marks a class of the public interface. The library is compiled with every other name
/// hidden, so a shared libnetlace exports the public classes alone; in a static library
/// the mark changes nothing.
#define NETLACE_API __attribute__((visibility("default")))
