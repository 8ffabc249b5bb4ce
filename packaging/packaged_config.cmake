# Writes the configuration file the package installs: IN (config/config.yaml) with the disk
# mirror's directory set to the service's state directory, and a header line saying so.
# cmake -DIN=config/config.yaml -DOUT=build/packaging/config.yaml -P packaged_config.cmake
file(READ ${IN} text)
set(key_line "(\n    path: )/var/halvern/metric-agent/data( *#[^\n]*)?\n")
string(FIND "${text}" "path: /var/halvern/metric-agent/data" first)
string(FIND "${text}" "path: /var/halvern/metric-agent/data" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last OR NOT text MATCHES "${key_line}")
  message(FATAL_ERROR "${IN}: expected one line \"    path: /var/halvern/metric-agent/data\" "
                      "(cache.disk_backup.path) to set to the service's state directory")
endif()
string(REGEX REPLACE "${key_line}"
       "\\1/var/lib/halvern/metric-agent  # the service's state directory (built-in default: /var/halvern/metric-agent/data)\n"
       text "${text}")
string(PREPEND text
       "# Installed by the halvern-metric-agent package. One key differs from its built-in default:\n"
       "# cache.disk_backup.path is the service's state directory, /var/lib/halvern/metric-agent, the\n"
       "# one directory the service may write to. The credential files go in this file's directory.\n"
       "#\n")
file(WRITE ${OUT} "${text}")
