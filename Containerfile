# The agent as a container image: the program built in a Debian 12 stage, then copied with the
# few files it needs at run time into an empty image.
#
#   podman build -f Containerfile -t halvern-metric-agent:0.17.1 .
#   podman run --rm halvern-metric-agent:0.17.1 -version
#
# The program links RE2, yaml-cpp, Snappy, OpenSSL and the C++ runtime statically and glibc
# dynamically, so the image holds glibc's loader and the libraries `ldd` names, the CA bundle
# (the agent honours SSL_CERT_FILE when the hashed certificate directory is absent, as here), and
# an unprivileged user. deploy/kubernetes/daemonset.yaml runs it on every node.

FROM docker.io/library/debian:12 AS build
WORKDIR /src
COPY scripts/setup.sh scripts/setup.sh
RUN scripts/setup.sh --build && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake -S . -B /build -DCMAKE_BUILD_TYPE=Release -DHALVERN_TESTS=OFF -DHALVERN_BENCH=OFF \
 && cmake --build /build -j"$(nproc)" --target halvern-metric-agent \
 && strip /build/halvern-metric-agent
RUN scripts/image-rootfs.sh /build/halvern-metric-agent /rootfs

FROM scratch
COPY --from=build /rootfs/ /
ENV SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt
USER 65532:65532
WORKDIR /etc/halvern-metric-agent
ENTRYPOINT ["/usr/bin/halvern-metric-agent"]
CMD ["-config", "/etc/halvern-metric-agent/config/config.yaml"]
