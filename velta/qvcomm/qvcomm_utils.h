// File and system utilities of the QVCOMM library that need no driver.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-64/NVME (polynomial 0xAD93D23594C93659, reflected, initial value and
// final XOR all ones). Passing the previous result continues a running CRC
// over the next piece of data; 0 starts a new one.
std::uint64_t QvcommCrc64(const void* data, std::size_t length, std::uint64_t previous);
