# The offline commands of the utility: replay of a recorded trace through the
# rule filters, and conversion of indicator feeds to OpenIOC documents.
add_subdirectory(playback)
add_subdirectory(feeds)
