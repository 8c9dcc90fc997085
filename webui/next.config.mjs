import { protocolEnv } from './protocol-env.mjs';

/** @type {import('next').NextConfig} */
const nextConfig = {
  output: 'export',
  images: { unoptimized: true },
  // A fixed id keeps the export reproducible, so the Host's asset table and the
  // script hashes of its content security policy change only with the sources.
  generateBuildId: async () => 'tovakmate',
  reactStrictMode: true,
  poweredByHeader: false,
  env: protocolEnv,
};

export default nextConfig;
