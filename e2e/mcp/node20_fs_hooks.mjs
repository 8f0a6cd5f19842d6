// Loader hooks: "fs" imported from the conformance package resolves to
// node20_fs_module.mjs.
export async function resolve(specifier, context, next) {
  if (
    (specifier === 'fs' || specifier === 'node:fs') &&
    context.parentURL?.includes('/@modelcontextprotocol/conformance/')
  ) {
    return { url: new URL('./node20_fs_module.mjs', import.meta.url).href, shortCircuit: true };
  }
  return next(specifier, context);
}
