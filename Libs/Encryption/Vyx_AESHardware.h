// AES through the processor's AES instructions, as a libtomcrypt cipher
// descriptor named "aes", so that libtomcrypt's CBC runs over it unchanged.
// The table-driven software AES of libtomcrypt takes about 2.7 µs for a
// 500-byte body and its look-ups depend on the key; the instructions take a
// fraction of that and run in constant time.
#pragma once

#include <tomcrypt.h>

// The descriptor when this processor has the AES instructions, else none
// (libtomcrypt's aes_desc serves then). The same object on every call.
const ltc_cipher_descriptor* Vyx_AESHardware_Descriptor();
