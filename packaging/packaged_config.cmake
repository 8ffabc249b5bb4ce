# Writes the configuration file the package installs: IN (config/config.yaml) with the disk
# mirror switched on and its directory set to the service's state directory, so that a restart or
# an upgrade during an outage keeps the cache, and a header saying which keys differ.
# cmake -DIN=config/config.yaml -DOUT=build/packaging/config.yaml -P packaged_config.cmake
file(READ ${IN} text)
set(block_line "(\n  disk_backup:\n    enabled: )false( *#[^\n]*)?\n(    path: )/var/halvern/metric-agent/data( *#[^\n]*)?\n")
string(FIND "${text}" "path: /var/halvern/metric-agent/data" first)
string(FIND "${text}" "path: /var/halvern/metric-agent/data" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last OR NOT text MATCHES "${block_line}")
  message(FATAL_ERROR "${IN}: expected the cache.disk_backup block as two lines, "
                      "\"    enabled: false\" and \"    path: /var/halvern/metric-agent/data\", "
                      "to switch on and point at the service's state directory")
endif()
string(REGEX REPLACE "${block_line}"
       "\\1true                 # mirror the cache to a JSON file that survives restarts (built-in default: false)\n\\3/var/lib/halvern/metric-agent  # the service's state directory (built-in default: /var/halvern/metric-agent/data)\n"
       text "${text}")
string(PREPEND text
       "# Installed by the halvern-metric-agent package. Two keys differ from their built-in defaults:\n"
       "# cache.disk_backup.enabled is true and cache.disk_backup.path is the service's state\n"
       "# directory, /var/lib/halvern/metric-agent, the one directory the service may write to, so\n"
       "# that a restart or an upgrade during an outage keeps the cache. The credential files go in\n"
       "# this file's directory.\n"
       "#\n")
file(WRITE ${OUT} "${text}")
