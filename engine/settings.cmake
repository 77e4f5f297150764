# The settings key module, included from engine/CMakeLists.txt.
#   qvn_settings         names, readers, defaults and writers of the key; no
#                        cipher (passwords pass through as stored bytes), so
#                        every program can link it.
#   qvn_settings_writer  the enciphering writers; carries qvn_cipher_full and
#                        so belongs to the desktop client (and tests) only.
# A program links one cipher library: the engine and the recovery client
# qvn_cipher_decipher, the client qvn_cipher_full (through the writer).
add_library(qvn_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/settings_key.cc)
target_include_directories(qvn_settings PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qvn_settings PUBLIC qvn_platform)

add_library(qvn_settings_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/settings_key_write.cc)
target_link_libraries(qvn_settings_writer PUBLIC qvn_settings qvn_cipher_full)
