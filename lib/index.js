'use strict';
// The native module's exports, unchanged. HYBRIDSTORE_MODULE may name another
// build of vector_store.node (the sanitizer runs use one).
const path = require('path');

module.exports = require(process.env.HYBRIDSTORE_MODULE || path.join(__dirname, '..', 'build', 'Release', 'vector_store.node'));
