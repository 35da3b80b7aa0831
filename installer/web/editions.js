// The product's editions as the page knows them: display names and feed folders (for the
// "fits it best" suggestion) and the sample machines the preview pretends to run on.

export const DEFAULT_PLATFORM = "mac-m1";

// The edition for chips newer than an edition's range.
export const NEWER_EDITION = "mac-m5";

const EDITIONS = {
  "mac-m1": { name: "Quellbrook for M1–M4", path: "M1+/" },
  "mac-m5": { name: "Quellbrook for M5+", path: "M5+/" },
  "dgx-spark": { name: "Quellbrook for DGX Spark", path: "DGX/" },
  "linux-nvidia": { name: "Quellbrook for Linux + NVIDIA", path: "Linux/" },
  "windows-nvidia": { name: "Quellbrook for Windows + NVIDIA", path: "Windows/" },
  web: { name: "Quellbrook Web", path: "Web/" },
};

export function edition(id) {
  return EDITIONS[id] || { name: id, path: `${id}/` };
}

const MAC_M2 = {
  os: "macos", osVersion: "MacOS 14.5 Sonoma", arch: "aarch64", hostname: "Ada's MacBook Air",
  cpu: "Apple M2", cores: 8, ramGb: 16, gpus: [{ name: "Apple M2 GPU", vramGb: 16 }],
  appleGen: 2, appleChip: "Apple M2", isDgx: false, diskFreeGb: 412.6, diskTotalGb: 994.7,
};

const PROFILES = {
  "mac-m1": MAC_M2,
  "mac-m5": {
    os: "macos", osVersion: "MacOS 26.1 ", arch: "aarch64", hostname: "Ada's MacBook Pro",
    cpu: "Apple M5 Pro", cores: 14, ramGb: 48, gpus: [{ name: "Apple M5 Pro GPU", vramGb: 48 }],
    appleGen: 5, appleChip: "Apple M5 Pro", isDgx: false, diskFreeGb: 1320.4, diskTotalGb: 2000.4,
  },
  "dgx-spark": {
    os: "linux", osVersion: "Ubuntu 24.04", arch: "aarch64", hostname: "spark-7f31",
    cpu: "Cortex-X925", cores: 20, ramGb: 119.7, gpus: [{ name: "NVIDIA GB10", vramGb: 119.7 }],
    appleGen: null, appleChip: null, isDgx: true, diskFreeGb: 3412.9, diskTotalGb: 3936.1,
  },
  "linux-nvidia": {
    os: "linux", osVersion: "Debian 12", arch: "x86_64", hostname: "workstation",
    cpu: "AMD Ryzen 9 7950X 16-Core Processor", cores: 32, ramGb: 62.7,
    gpus: [{ name: "NVIDIA GeForce RTX 4090", vramGb: 24 }],
    appleGen: null, appleChip: null, isDgx: false, diskFreeGb: 811.2, diskTotalGb: 1999.8,
  },
  "windows-nvidia": {
    os: "windows", osVersion: "Windows 11 Pro 24H2", arch: "x86_64", hostname: "GAMING-PC",
    cpu: "Intel(R) Core(TM) i7-14700K", cores: 28, ramGb: 31.8,
    gpus: [{ name: "NVIDIA GeForce RTX 4070 Ti", vramGb: 12 }],
    appleGen: null, appleChip: null, isDgx: false, diskFreeGb: 402.1, diskTotalGb: 1000.2,
  },
  web: {
    os: "web", osVersion: "Chromium 140", arch: "", hostname: "this browser", cpu: "8 threads",
    cores: 8, ramGb: 8, gpus: [{ name: "apple · metal-3", vramGb: null }], webgpu: true,
    appleGen: null, appleChip: null, isDgx: false, diskFreeGb: 61.3, diskTotalGb: null,
  },
};

// A fresh copy of the sample machine for a platform id (the default machine for unknown ids).
export function sampleProfile(id) {
  return structuredClone(PROFILES[id] || MAC_M2);
}
