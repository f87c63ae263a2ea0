// Golden wire bytes from the second implementation of the frame and header
// formats (tests/messaging/wire_reference.py, written from the wire tables).
// Generated once with:
//   /usr/bin/python3 tests/messaging/wire_reference.py golden > tests/messaging/GoldenWire.h
// The test GoldenWire.TableMatchesReference regenerates it and compares.
#pragma once

#include <cstdint>

// One wire image with the name that the tests know it by. The tables are plain arrays searched
// from the front, so a name has to be unique within its table but may recur in another. Order
// counts in k_GoldenFrames: the link test sends all its entries as one stream and expects the
// payloads in table order, first the empty one, then hello, then the 500 bytes.
// TableMatchesReference compares the whole file as text with the generator's output, so a change,
// even to a space or a comment, belongs in the generator, after which the file is written anew.
struct GoldenCase {
  // The key for Golden(), which compares the text and not the pointer. In k_GoldenPackets it has
  // to equal the name of a PacketCase. SenderCases makes the names of the typed ids from "id_" and
  // the type, so its entry UI16 looks for "id_UI16" here. A case without an entry fails with "no
  // golden case", whereas an entry without a case is not noticed by the packet tests, so the two
  // lists have to be extended together.
  const char* name;
  // Two digits for each byte, first byte first and without separators, so the 10 digits of the
  // keepalive frame are 5 bytes. Long images are split into several literals that the compiler
  // joins into one string. No comma may stand between the pieces, since it would end this member
  // and leave the next piece without one to fill. The text is turned into bytes by FromHex at each
  // use.
  const char* hex;
};

// clang-format off
// CRC-16/X-25 and the masked variant over "123456789".
inline constexpr uint16_t k_GoldenCrcX25 = 0x906E;
// Expected from crc16_Masked with crc16_MaskPrivateKey. The three masked values differ from one
// another and from the plain 0x906E, so a mask that is ignored or mixed up with another shows in
// the test.
inline constexpr uint16_t k_GoldenCrcMaskedFAFA = 0x7012;
// Expected with crc16_MaskPublicKey over the same nine digits. A value made under one mask does
// not match under another: 0xA700 here against 0x7012 above.
inline constexpr uint16_t k_GoldenCrcMaskedAFAF = 0xA700;
// Expected with crc16_MaskBoardBlock. A change to this mask or to the way masks enter the CRC
// changes the value, and with it the agreement with the reference.
inline constexpr uint16_t k_GoldenCrcMasked0539 = 0x0109;

// Link frames: keep-alive, poll, poll acknowledge, data (the 500- and 501-byte
// payloads are bytes (i * 7 + 3) & 0xFF).
inline constexpr GoldenCase k_GoldenFrames[] = {
    {"keepalive",
     "aa0000ba61"
    },
    {"poll",
     "ab0000e0bd"
    },
    {"poll_ack",
     "ac00006cb8"
    },
    {"data_empty",
     "ff0000003f"
    },
    {"data_hello",
     "ff0005579268656c6c6f34bd"
    },
    {"data_500",
     "ff01f4a84c030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b2229"
     "30373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b7279"
     "80878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d444b525960676e757c838a91989fa6adb4bbc2c9"
     "d0d7dee5ecf3fa01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3dae1e8eff6fd040b1219"
     "20272e353c434a51585f666d747b828990979ea5acb3bac1c8cfd6dde4ebf2f900070e151c232a31383f464d545b6269"
     "70777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d343b424950575e656c737a81888f969da4abb2b9"
     "c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb0209"
     "10171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d444b5259"
     "60676e757c838a91989fa6adb4bbc2c9d0d7dee5ecf3fa01080f161d242b323940474e555c636a71787f868d949ba2a9"
     "b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51585f666d747b828990979ea5acb3bac1c8cfd6dde4ebf2f9"
     "00070e151c232a31383f464d545b626970777e858c939aa1a88539"
    },
    {"data_501_refused",
     "ff01f5b9c5030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b2229"
     "30373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b7279"
     "80878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d444b525960676e757c838a91989fa6adb4bbc2c9"
     "d0d7dee5ecf3fa01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3dae1e8eff6fd040b1219"
     "20272e353c434a51585f666d747b828990979ea5acb3bac1c8cfd6dde4ebf2f900070e151c232a31383f464d545b6269"
     "70777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d343b424950575e656c737a81888f969da4abb2b9"
     "c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb0209"
     "10171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d444b5259"
     "60676e757c838a91989fa6adb4bbc2c9d0d7dee5ecf3fa01080f161d242b323940474e555c636a71787f868d949ba2a9"
     "b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51585f666d747b828990979ea5acb3bac1c8cfd6dde4ebf2f9"
     "00070e151c232a31383f464d545b626970777e858c939aa1a8af0142"
    },
};

// Packets our sender writes (header and body).
inline constexpr GoldenCase k_GoldenPackets[] = {
    {"bare",
     "0102000108000000"
    },
    {"every_field",
     "01ff000108010202000704000000000000002a0ee783dbb2759a4c5d8226250fbb24cd880e5046932700000000000002"
     "00000000010e50469327010209110007a1b2c3d4e5f60c53657276696365730001000c446973636f766572007b226122"
     "3a317d00"
    },
    {"segment_block",
     "010301010b01000200090002000300000001000004b0016368756e6b"
    },
    {"crypto_block",
     "010304010801000200010001050000000000000000000000000000000000000000000000000000000000000000"
    },
    {"high_speed_hops",
     "010202000500000005"
    },
    {"string_cut",
     "01820001080000000c6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d"
     "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d"
     "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d00"
    },
    {"buffer_129",
     "01220001080000000d81030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff06"
     "0d141b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c333a41484f56"
     "5d646b727980878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d444b525960676e757c83"
    },
    {"id_NONE",
     "0102000109000000"
    },
    {"id_UI8",
     "0103000109000001ff00"
    },
    {"id_UI16",
     "0103000109000002123400"
    },
    {"id_UI32",
     "0103000109000003deadbeef00"
    },
    {"id_UI64",
     "0103000109000004010203040506070800"
    },
    {"id_I8",
     "0103000109000005fe00"
    },
    {"id_I16",
     "0103000109000006fed400"
    },
    {"id_I32",
     "0103000109000007fffeee9000"
    },
    {"id_I64",
     "0103000109000008fffffffed5fa0e0000"
    },
    {"id_BOOL",
     "01030001090000090100"
    },
    {"id_FLOAT",
     "010300010900000a3fc0000000"
    },
    {"id_DOUBLE",
     "010300010900000bc00200000000000000"
    },
    {"id_STRING",
     "010300010900000c43656e7472616c0000"
    },
    {"id_BUFFER",
     "010300010900000d0301020300"
    },
    {"id_UUID",
     "010300010900000ee783dbb2759a4c5d8226250fbb24cd8800"
    },
    {"id_E48ID",
     "010300010900000f01020304050600"
    },
    {"id_MAC",
     "010300010900001002000000000100"
    },
    {"id_IP",
     "010300010900001100"
    },
};

// Packets of other senders that a receiver accepts.
inline constexpr GoldenCase k_GoldenAccepted[] = {
    {"flagged_none",
     "01030001090000000078"
    },
    {"no_sequence",
     "0100000109000078"
    },
    {"version_7",
     "0702000108000000"
    },
    {"string_128",
     "01820001080000000c737373737373737373737373737373737373737373737373737373737373737373737373737373"
     "737373737373737373737373737373737373737373737373737373737373737373737373737373737373737373737373"
     "737373737373737373737373737373737373737373737373737373737373737373737373737373737300"
    },
};

// Network-ID service packets.
inline constexpr GoldenCase k_GoldenService[] = {
    {"netid_request",
     "01020201010000000201"
    },
    {"netid_assign_v1",
     "010202010100000001020c6e65742d37000e50469327010209110007a1b2c3d4e5f6"
    },
    {"netid_assign_v2",
     "010202010100000002020ee783dbb2759a4c5d8226250fbb24cd8850469327010209110007a1b2c3d4e5f6"
    },
};
// clang-format on
